-- Runs when Lightroom loads the plug-in: keeps the heartbeat fresh and serves requests for as
-- long as this load of the plug-in lives.

local LrTasks = import 'LrTasks'

local Core = require 'Core'

-- A reload of the plug-in runs this file again while the old loop may still sleep; each load
-- takes a new generation and an older loop stops when it sees it.
_G.LeveloraGeneration = (_G.LeveloraGeneration or 0) + 1
local generation = _G.LeveloraGeneration

local function current()
    return _G.LeveloraGeneration == generation
end

LrTasks.startAsyncTask(function()
    Core.log('Levelora ' .. Core.versionText() .. ' started')
    local sinceHeartbeat = Core.HEARTBEAT_SECONDS
    while current() do
        if sinceHeartbeat >= Core.HEARTBEAT_SECONDS then
            Core.writeHeartbeat()
            sinceHeartbeat = 0
        end
        local ok, failure = pcall(Core.serveRequests)
        if not ok then
            Core.log('serving requests failed: ' .. tostring(failure))
        end
        LrTasks.sleep(Core.POLL_SECONDS)
        sinceHeartbeat = sinceHeartbeat + Core.POLL_SECONDS
    end
end, 'Levelora heartbeat')
