-- wrk script: each request names a client address of its own in X-Forwarded-For
-- (10.c.b.a, counting up), so that every request is a new client of the rate limit.
-- Its arguments, after wrk's "--": "close" sends "Connection: close" with every
-- request; "net=N" keeps the addresses in 10.N.0.0/16, so that a thread's
-- clients repeat after 62 500 requests.
local counter = 0
local close = false
local net = nil
function init(args)
  for _, arg in ipairs(args) do
    if arg == "close" then
      close = true
    elseif arg:match("^net=%d+$") then
      net = tonumber(arg:sub(5))
    else
      error("distinct_clients.lua: unknown argument " .. arg)
    end
  end
end
request = function()
  counter = counter + 1
  local a = counter % 250
  local b = math.floor(counter / 250) % 250
  local c = net or math.floor(counter / 62500) % 250
  wrk.headers["X-Forwarded-For"] = "10." .. c .. "." .. b .. "." .. a
  if close then
    wrk.headers["Connection"] = "close"
  end
  return wrk.format(nil)
end
