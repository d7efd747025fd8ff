-- wrk: each thread is one writer with one connection and a name of its own
-- (NAME_PREFIX-N, "writer" unless set), writing a new text of TEXT_BYTES bytes
-- (1024 unless set) at each request: a counter in front of a fixed body, from a
-- client address of its own. With KEYS (when not empty), the file of one edit key a line, thread
-- N sends the Nth key. Prints one line: RESULT requests/s, mean, p50 and p99
-- latency (ms), status errors and connection errors.
local threads = {}
function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end
function init(args)
  n = 0
  local bytes = tonumber(os.getenv("TEXT_BYTES") or "1024")
  local name = (os.getenv("NAME_PREFIX") or "writer") .. "-" .. id
  local boundary = "writers-bench-boundary"
  headers = {["Content-Type"] = "multipart/form-data; boundary=" .. boundary}
  local keys = os.getenv("KEYS")
  if keys and keys ~= "" then
    local i = 0
    for line in io.lines(keys) do
      i = i + 1
      if i == id then headers["Authorization"] = "Bearer " .. line end
    end
  end
  filler = string.rep("x", bytes - 16)
  prefix = "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" .. name ..
    "\r\n--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n"
  suffix = "\r\n--" .. boundary .. "--\r\n"
end
function request()
  n = n + 1
  headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", id, math.floor(n / 250) % 250, n % 250)
  return wrk.format("POST", "/api/post", headers, prefix .. string.format("%015d\n", n) .. filler .. suffix)
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.3f %.3f %.3f %d %d\n", summary.requests / (summary.duration / 1e6),
    latency.mean / 1000, latency:percentile(50) / 1000, latency:percentile(99) / 1000, e.status,
    e.connect + e.read + e.write + e.timeout))
end
