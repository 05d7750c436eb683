-- Shared by the wrk scripts of bench/run.sh: each thread tallies the reply
-- statuses it saw, and the end of the run prints one line that run.sh reads.
-- quendril's block reply is a 302 and ModSecurity's refusal a 403, so a
-- proxy that blocked what it should relay is seen here and not only as a
-- suspiciously fast run.

-- A host name, as browsers send: the Core Rule Set takes a numeric Host for
-- a warning, which ModSecurity would log for every request.
wrk.headers["Host"] = "bench.test"

blocked, passed, other = 0, 0, 0

function response(status, headers, body)
   if status == 302 or status == 403 then
      blocked = blocked + 1
   elseif status == 200 then
      passed = passed + 1
   else
      other = other + 1
   end
end

local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

function done(summary, latency, requests)
   local b, p, o = 0, 0, 0
   for _, thread in ipairs(threads) do
      b = b + thread:get("blocked")
      p = p + thread:get("passed")
      o = o + thread:get("other")
   end
   local e = summary.errors
   io.write(string.format(
      "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d " ..
      "connect=%d read=%d write=%d timeout=%d blocked=%d passed=%d other=%d\n",
      summary.requests, summary.duration,
      latency:percentile(50), latency:percentile(99),
      e.connect, e.read, e.write, e.timeout, b, p, o))
end
