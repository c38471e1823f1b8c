-- Fixed-rate GET: every connection of a thread takes the next send slot from
-- one schedule spaced 1/BENCH_RATE seconds apart (BENCH_RATE is the rate of
-- one thread), so the thread sends BENCH_RATE requests per second however
-- fast the replies come, as long as it has enough connections. A slot that is
-- already past is not made up for (no catch-up bursts). wrk's delay() counts
-- whole milliseconds, so the requests of one millisecond leave together.
-- Latency is measured by wrk from the write of a request to its reply.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
  int clock_gettime(int clock, bench_timespec *ts);
]]
local CLOCK_MONOTONIC = 1
local ts = ffi.new("bench_timespec")

local function nowMs()
  ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
  return tonumber(ts.tv_sec) * 1000 + tonumber(ts.tv_nsec) / 1e6
end

local interval = 1000 / tonumber(os.getenv("BENCH_RATE"))
local nextSlot = nil

function delay()
  local now = nowMs()
  if nextSlot == nil or nextSlot + interval < now then
    nextSlot = now
  else
    nextSlot = nextSlot + interval
  end
  return math.floor(nextSlot - now)
end
