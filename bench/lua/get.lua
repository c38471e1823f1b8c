-- Plain GET of the URL on wrk's command line, as fast as the connections go.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
