-- wrk script for bench/run: prints one machine-readable line at the end,
--   REPORT <requests per second> <p50 ms> <p99 ms> <answers with status >= 400> <socket errors>
-- No response() callback on purpose: defining one makes wrk hand every body to
-- Lua, which slows the client more than the servers it measures.
done = function(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format("REPORT %.1f %.3f %.3f %d %d\n", summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, e.status, e.connect + e.read + e.write + e.timeout))
end
