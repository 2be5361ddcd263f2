-- Shared parts of the plug-in: its folder, its log, the heartbeat and the request box.
--
-- Palomex's scripts talk to the plug-in through files in its folder under Lightroom's
-- application-data folder ("Library/Application Support/Adobe/Lightroom/Levelora"):
--   lr_heartbeat.txt    rewritten every HEARTBEAT_SECONDS while Lightroom runs; Palomex counts
--                       the plug-in as answering while the file is less than 180 s old
--   lr_plugin.log       one line per event, cut back when it grows past MAX_LOG_BYTES
--   requests/NAME.req   a request: the command on the first line, its argument on the second;
--                       a script writes it under another name and renames it into place
--   replies/NAME.reply  the answer to NAME.req: "ok", or "error" and a sentence on the next line

local LrFileUtils = import 'LrFileUtils'
local LrPathUtils = import 'LrPathUtils'

local Core = {}

Core.HEARTBEAT_SECONDS = 30
Core.POLL_SECONDS = 1
Core.MAX_LOG_BYTES = 1000000

function Core.folder()
    return LrPathUtils.child(LrPathUtils.getStandardFilePath('appData'), 'Levelora')
end

local function child(name)
    return LrPathUtils.child(Core.folder(), name)
end

local function ensureFolder(path)
    if not LrFileUtils.exists(path) then
        LrFileUtils.createAllDirectories(path)
    end
end

local function readFile(path)
    local file = io.open(path, 'rb')
    if not file then
        return nil
    end
    local text = file:read('*a')
    file:close()
    return text
end

-- Writes beside the target and renames, so a reader never sees half a file.
local function writeFile(path, text)
    local temporary = path .. '.tmp'
    local file = io.open(temporary, 'wb')
    if not file then
        return false
    end
    file:write(text)
    file:close()
    os.remove(path)
    return os.rename(temporary, path) ~= nil
end

local function timestamp()
    return os.date('!%Y-%m-%dT%H:%M:%SZ')
end

function Core.log(message)
    ensureFolder(Core.folder())
    local path = child('lr_plugin.log')
    local size = LrFileUtils.fileAttributes(path)
    if size and size.fileSize and size.fileSize > Core.MAX_LOG_BYTES then
        os.remove(path .. '.1')
        os.rename(path, path .. '.1')
    end
    local file = io.open(path, 'ab')
    if file then
        file:write(timestamp(), ' ', tostring(message), '\n')
        file:close()
    end
end

function Core.writeHeartbeat()
    ensureFolder(Core.folder())
    writeFile(child('lr_heartbeat.txt'), timestamp() .. '\n')
end

function Core.versionText()
    local info = _PLUGIN and _PLUGIN.path and dofile(LrPathUtils.child(_PLUGIN.path, 'Info.lua'))
    local v = info and info.VERSION
    if not v then
        return 'unknown'
    end
    return string.format('%d.%d.%d', v.major or 0, v.minor or 0, v.revision or 0)
end

-- The commands a request may name. Each takes the argument text and answers nil when it
-- worked, else a sentence for the user.
Core.commands = {}

function Core.commands.ping()
    return nil
end

local function findCollection(container, name)
    for _, collection in ipairs(container:getChildCollections()) do
        if collection:getName() == name then
            return collection
        end
    end
    for _, set in ipairs(container:getChildCollectionSets()) do
        local found = findCollection(set, name)
        if found then
            return found
        end
    end
    return nil
end

Core.commands['show-collection'] = function(name)
    local LrApplication = import 'LrApplication'
    local catalog = LrApplication.activeCatalog()
    local collection = findCollection(catalog, name)
    if not collection then
        return string.format('There is no collection called "%s" in this catalog', name)
    end
    catalog:setActiveSources({ collection })
    return nil
end

local function answer(name, failure)
    local replies = child('replies')
    ensureFolder(replies)
    local text = failure and ('error\n' .. failure .. '\n') or 'ok\n'
    writeFile(LrPathUtils.child(replies, name .. '.reply'), text)
end

local function serveOne(path)
    local text = readFile(path)
    os.remove(path)
    if not text then
        return
    end
    local name = LrPathUtils.removeExtension(LrPathUtils.leafName(path))
    local command, argument = text:match('^([^\n]*)\n?([^\n]*)')
    local handler = command and Core.commands[command]
    if not handler then
        answer(name, string.format('Levelora %s does not know "%s"', Core.versionText(), tostring(command)))
        return
    end
    local ok, failure = pcall(handler, argument or '')
    if not ok then
        Core.log('request ' .. command .. ' failed: ' .. tostring(failure))
        answer(name, tostring(failure))
        return
    end
    answer(name, failure)
end

-- Answers every waiting request, oldest name first.
function Core.serveRequests()
    local requests = child('requests')
    if not LrFileUtils.exists(requests) then
        return
    end
    local waiting = {}
    for path in LrFileUtils.files(requests) do
        if LrPathUtils.extension(path) == 'req' then
            waiting[#waiting + 1] = path
        end
    end
    table.sort(waiting)
    for _, path in ipairs(waiting) do
        serveOne(path)
    end
end

return Core
