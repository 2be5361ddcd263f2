-- Library > Plug-in Extras > Levelora Status: says whether the plug-in runs and where it keeps
-- its files, for a user who wants to check before asking for help.

local LrDialogs = import 'LrDialogs'
local LrFileUtils = import 'LrFileUtils'
local LrPathUtils = import 'LrPathUtils'

local Core = require 'Core'

local heartbeat = LrPathUtils.child(Core.folder(), 'lr_heartbeat.txt')
local detail
if LrFileUtils.exists(heartbeat) then
    detail = 'Palomex can reach Lightroom through ' .. Core.folder()
else
    detail = 'No heartbeat has been written yet. Restart Lightroom if this stays so.'
end

LrDialogs.message('Levelora ' .. Core.versionText(), detail, 'info')
