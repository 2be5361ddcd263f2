-- Runs the Levelora plug-in's Init.lua outside Lightroom, on stand-ins for the parts of the
-- Lightroom SDK it uses, so tests can talk to it through its files as Palomex's scripts do.
--
-- Environment:
--   LEVELORA_PLUGIN       the plug-in folder
--   LEVELORA_APPDATA      what Lightroom's application-data folder would be
--   LEVELORA_COLLECTIONS  collection names of the catalog, separated by "|"; a name holding
--                         "/" lies in collection sets ("Set/Sub/Name")
--   LEVELORA_SHOWN        a file that gets one line per collection made the active source
--   LEVELORA_STOP         the loop ends once this file exists

local pluginFolder = assert(os.getenv('LEVELORA_PLUGIN'))
local appData = assert(os.getenv('LEVELORA_APPDATA'))
local stopFile = assert(os.getenv('LEVELORA_STOP'))
local shownFile = assert(os.getenv('LEVELORA_SHOWN'))

local function quote(text)
    return "'" .. text:gsub("'", "'\\''") .. "'"
end

local function exists(path)
    local file = io.open(path, 'r')
    if file then
        file:close()
        return true
    end
    return false
end

local LrPathUtils = {
    child = function(parent, name) return parent .. '/' .. name end,
    leafName = function(path) return path:match('[^/]+$') end,
    removeExtension = function(path) return (path:gsub('%.[^./]*$', '')) end,
    extension = function(path) return path:match('%.([^./]+)$') or '' end,
    getStandardFilePath = function(which)
        assert(which == 'appData', 'only appData is stood in for')
        return appData
    end,
}

local LrFileUtils = {
    exists = exists,
    createAllDirectories = function(path) os.execute('mkdir -p ' .. quote(path)) end,
    fileAttributes = function(path)
        local file = io.open(path, 'rb')
        if not file then
            return nil
        end
        local size = file:seek('end')
        file:close()
        return { fileSize = size }
    end,
    files = function(folder)
        local listing = io.popen('ls -1 ' .. quote(folder))
        local names = {}
        for name in listing:lines() do
            names[#names + 1] = folder .. '/' .. name
        end
        listing:close()
        local i = 0
        return function()
            i = i + 1
            return names[i]
        end
    end,
}

-- A catalog of collections and collection sets, from LEVELORA_COLLECTIONS.
local function newContainer()
    return { collections = {}, sets = {} }
end

local root = newContainer()
for spec in (os.getenv('LEVELORA_COLLECTIONS') or ''):gmatch('[^|]+') do
    local container = root
    local parts = {}
    for part in spec:gmatch('[^/]+') do
        parts[#parts + 1] = part
    end
    for i = 1, #parts - 1 do
        container.sets[parts[i]] = container.sets[parts[i]] or newContainer()
        container = container.sets[parts[i]]
    end
    container.collections[#container.collections + 1] = parts[#parts]
end

local function wrap(container)
    local object = {}
    function object:getChildCollections()
        local out = {}
        for _, name in ipairs(container.collections) do
            out[#out + 1] = { getName = function() return name end }
        end
        return out
    end
    function object:getChildCollectionSets()
        local out = {}
        for _, set in pairs(container.sets) do
            out[#out + 1] = wrap(set)
        end
        return out
    end
    return object
end

local catalog = wrap(root)
function catalog:setActiveSources(sources)
    local file = io.open(shownFile, 'a')
    for _, source in ipairs(sources) do
        file:write(source:getName(), '\n')
    end
    file:close()
end

local LrApplication = { activeCatalog = function() return catalog end }

local LrTasks = {
    startAsyncTask = function(work) work() end,
    sleep = function()
        if exists(stopFile) then
            _G.LeveloraGeneration = (_G.LeveloraGeneration or 0) + 1
            return
        end
        os.execute('sleep 0.05')
    end,
}

local modules = {
    LrApplication = LrApplication,
    LrFileUtils = LrFileUtils,
    LrPathUtils = LrPathUtils,
    LrTasks = LrTasks,
}

function import(name)
    return assert(modules[name], 'no stand-in for ' .. name)
end

_PLUGIN = { path = pluginFolder }
package.path = pluginFolder .. '/?.lua;' .. package.path
dofile(pluginFolder .. '/Init.lua')
