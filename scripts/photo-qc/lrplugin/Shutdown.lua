-- Runs when Lightroom unloads the plug-in (disabled, removed or reloaded): the loop of Init.lua
-- sees a new generation and stops, so no heartbeat claims that a gone plug-in still answers.

local Core = require 'Core'

_G.LeveloraGeneration = (_G.LeveloraGeneration or 0) + 1
Core.log('Levelora stopped')
