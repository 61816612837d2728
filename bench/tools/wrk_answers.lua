-- Counts, per wrk run, the answers whose status is not 200 and those whose body is not the expected number
-- of bytes (the script's first argument), summed over wrk's threads and printed when the run ends.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  expected = tonumber(args[1])
  not_ok = 0
  wrong_length = 0
end

function response(status, headers, body)
  if status ~= 200 then
    not_ok = not_ok + 1
  elseif expected and #body ~= expected then
    wrong_length = wrong_length + 1
  end
end

function done(summary, latency, requests)
  local a, b = 0, 0
  for _, thread in ipairs(threads) do
    a = a + thread:get("not_ok")
    b = b + thread:get("wrong_length")
  end
  io.write(string.format("non-200: %d\nwrong length: %d\n", a, b))
end
