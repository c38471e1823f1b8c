-- POST /oidc/si-authorize with pre-signed HS256 request objects, one form body
-- a line in the file BENCH_SI_BODIES, taken in turn.
counters = { "accepted", "bad" }
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

accepted, bad = 0, 0

local bodies = {}
for line in io.lines(os.getenv("BENCH_SI_BODIES")) do
  if #line > 0 then table.insert(bodies, line) end
end
local headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
local next = 0

function request()
  next = next % #bodies + 1
  return wrk.format("POST", "/oidc/si-authorize", headers, bodies[next])
end

function response(status, headers, body)
  if status == 200 and body:find('"auth_req_id"', 1, true) then
    accepted = accepted + 1
  else
    bad = bad + 1
  end
end
