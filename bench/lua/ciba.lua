-- The backchannel poll flow, chained: a backchannel request (200 with an
-- auth_req_id), then the poll that redeems it (the subscriber answers at once:
-- the service runs with no notify delay). As in flow.lua, a reply's
-- auth_req_id is queued and the next request of any connection of the thread
-- takes it; a flow counts when its poll answers 200 with the tokens.
counters = { "flows", "started", "pending", "bad" }
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

flows, started, pending, bad = 0, 0, 0, 0

local idQueue = {}
local basic = "Basic " .. os.getenv("BENCH_BASIC")
local form = { ["Authorization"] = basic, ["Content-Type"] = "application/x-www-form-urlencoded" }
local startBody = "scope=openid&login_hint=MSISDN%3A79001234567"

function request()
  local id = table.remove(idQueue)
  if id then
    return wrk.format("POST", "/oidc/token", form,
      "grant_type=urn%3Aopenid%3Aparams%3Agrant-type%3Aciba&auth_req_id=" .. id)
  end
  return wrk.format("POST", "/oidc/bc-authorize", form, startBody)
end

function response(status, headers, body)
  if status == 200 then
    local id = body:match('"auth_req_id":"([^"]+)"')
    if id then
      started = started + 1
      table.insert(idQueue, id)
      return
    end
    if body:find('"id_token"', 1, true) then
      flows = flows + 1
      return
    end
  elseif status == 400 and body:find("authorization_pending", 1, true) then
    pending = pending + 1
    return
  end
  bad = bad + 1
end
