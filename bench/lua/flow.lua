-- The whole redirect flow, chained: authorize (302 with a code), token (an
-- access token), premium info (JWE). wrk hands replies to response() without
-- saying which connection they came from, so the steps are chained through
-- two queues per thread: a reply's code or access token is queued, and the
-- next request of any connection of the thread takes the most advanced step
-- waiting (premium info, then token, then a new authorize). A flow counts
-- when its premium-info reply is 200 with a JWE.
counters = { "flows", "codes", "tokens", "bad" }
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

flows, codes, tokens, bad = 0, 0, 0, 0

local codeQueue, tokenQueue = {}, {}
local basic = "Basic " .. os.getenv("BENCH_BASIC")
local redirectEnc = os.getenv("BENCH_REDIRECT_ENC")
local authorizePath = "/oidc/authorize?acr_values=2&client_id=testClient&login_hint=MSISDN%3A79001234567" ..
  "&nonce=n-1&redirect_uri=" .. redirectEnc .. "&response_type=code&scope=openid+mc_kyc_plain&state=st-1"

function request()
  local token = table.remove(tokenQueue)
  if token then
    return wrk.format("GET", "/oidc/premiuminfo", { ["Authorization"] = "Bearer " .. token })
  end
  local code = table.remove(codeQueue)
  if code then
    return wrk.format("POST", "/oidc/token",
      { ["Authorization"] = basic, ["Content-Type"] = "application/x-www-form-urlencoded" },
      "grant_type=authorization_code&code=" .. code .. "&redirect_uri=" .. redirectEnc)
  end
  return wrk.format("GET", authorizePath, {})
end

function response(status, headers, body)
  if status == 302 then
    local code = (headers["Location"] or ""):match("[?&]code=([^&]+)")
    if code then
      codes = codes + 1
      table.insert(codeQueue, code)
      return
    end
  elseif status == 200 then
    local contentType = headers["Content-Type"] or ""
    if contentType:find("application/json", 1, true) then
      local token = body:match('"access_token":"([^"]+)"')
      if token then
        tokens = tokens + 1
        table.insert(tokenQueue, token)
        return
      end
    elseif contentType:find("application/jwt", 1, true) and select(2, body:gsub("%.", "")) == 4 then
      flows = flows + 1
      return
    end
  end
  bad = bad + 1
end
