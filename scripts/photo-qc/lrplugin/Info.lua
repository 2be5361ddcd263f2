-- Levelora: the Lightroom Classic side of Palomex's photo QC and editing tools.
--
-- The plug-in keeps a heartbeat file fresh while Lightroom runs, so that Palomex knows it can
-- hand work to Lightroom, and answers requests that Palomex's scripts leave in its folder
-- (see Core.lua). The table below must keep the identifier and the version table: Palomex
-- reads both from this file when it decides whether an installed copy is up to date.

return {
    LrSdkVersion = 10.0,
    LrSdkMinimumVersion = 6.0,

    LrToolkitIdentifier = 'com.orvendale.levelora',
    LrPluginName = 'Levelora',
    LrPluginInfoUrl = 'https://palomexhq.com/',

    -- Start at once when Lightroom starts, not on the first use of a menu item.
    LrForceInitPlugin = true,
    LrInitPlugin = 'Init.lua',
    LrShutdownPlugin = 'Shutdown.lua',

    LrLibraryMenuItems = {
        {
            title = 'Levelora Status',
            file = 'Status.lua',
        },
    },

    VERSION = { major = 1, minor = 0, revision = 0, build = 1, },
}
