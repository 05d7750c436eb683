-- Every tenth request carries a GET SQL hit (an encoded apostrophe in the
-- query): quendril blocks it, the other proxies pass it to the backend, whose
-- static files ignore the query.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "report.lua")

local count = 0
local plain, attack

function init(args)
   plain = wrk.format(nil, wrk.path)
   attack = wrk.format(nil, wrk.path .. "?id=1%27%20or%201=1--")
end

function request()
   count = count + 1
   if count % 10 == 0 then
      return attack
   end
   return plain
end
