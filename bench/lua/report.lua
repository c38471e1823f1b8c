-- Loaded by every wrk script of the benchmark: sums the per-thread counters
-- named in the global `counters` and prints one line "BENCH_JSON {...}" that
-- bench/bench.mjs reads. Latencies are in microseconds.
counters = counters or {}

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local function encode(t)
  local parts = {}
  for k, v in pairs(t) do
    local value = tostring(v)
    if v ~= v or v == math.huge or v == -math.huge then value = "null" end
    table.insert(parts, string.format("%q:%s", k, value))
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

function done(summary, latency, requests)
  local out = {
    requests = summary.requests,
    duration_us = summary.duration,
    bytes = summary.bytes,
    errors_connect = summary.errors.connect,
    errors_read = summary.errors.read,
    errors_write = summary.errors.write,
    errors_status = summary.errors.status,
    errors_timeout = summary.errors.timeout,
    latency_mean_us = latency.mean,
    latency_max_us = latency.max,
    p50_us = latency:percentile(50),
    p90_us = latency:percentile(90),
    p99_us = latency:percentile(99),
  }
  for _, name in ipairs(counters) do
    local sum = 0
    for _, thread in ipairs(threads) do sum = sum + (tonumber(thread:get(name)) or 0) end
    out[name] = sum
  end
  io.write("BENCH_JSON ", encode(out), "\n")
end
