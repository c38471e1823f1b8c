-- POST of one fixed form body again and again: BENCH_PATH, BENCH_BODY, the
-- whole Authorization header in BENCH_AUTH. A reply counts as good when it is
-- 200 and its body holds BENCH_EXPECT (for a token: '"access_token"').
-- The service's token step redeems one code again and again (it runs with
-- DI_AUTH_TTL_SECONDS=0, so the code never expires); the peer's issues
-- client-credentials tokens.
counters = { "good", "bad" }
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

good, bad = 0, 0

wrk.method = "POST"
wrk.path = os.getenv("BENCH_PATH")
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Authorization"] = os.getenv("BENCH_AUTH")
wrk.body = os.getenv("BENCH_BODY")
local expect = os.getenv("BENCH_EXPECT")

function response(status, headers, body)
  if status == 200 and body:find(expect, 1, true) then
    good = good + 1
  else
    bad = bad + 1
  end
end
