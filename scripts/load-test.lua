-- wrk script for scripts/load-test.sh: checks every reply (status 200, a JSON object whose
-- length matches its Content-Length) and prints how many were complete and how many bad.
ok = 0
bad = 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function response(status, headers, body)
  local length = tonumber(headers["Content-Length"])
  if status == 200 and length == #body and body:sub(1, 1) == "{" and body:sub(-1) == "}" then
    ok = ok + 1
  else
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local o, b = 0, 0
  for _, t in ipairs(threads) do
    o = o + t:get("ok")
    b = b + t:get("bad")
  end
  io.write(string.format("checked replies: %d complete and well formed, %d bad\n", o, b))
end
