-- wrk script: each request names a client address of its own in X-Forwarded-For
-- (10.c.b.a, counting up), so that every request is a new client of the rate limit.
local counter = 0
request = function()
  counter = counter + 1
  local a = counter % 250
  local b = math.floor(counter / 250) % 250
  local c = math.floor(counter / 62500) % 250
  wrk.headers["X-Forwarded-For"] = "10." .. c .. "." .. b .. "." .. a
  return wrk.format(nil)
end
