-- POST /oidc/token redeeming the one code BENCH_CODE again and again (the
-- service runs with DI_AUTH_TTL_SECONDS=0, so the code never expires).
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

wrk.method = "POST"
wrk.path = "/oidc/token"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Authorization"] = "Basic " .. os.getenv("BENCH_BASIC")
wrk.body = "grant_type=authorization_code&code=" .. os.getenv("BENCH_CODE") ..
  "&redirect_uri=" .. os.getenv("BENCH_REDIRECT_ENC")
