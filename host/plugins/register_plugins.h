#pragma once

// Registers the host's eleven platform plugins into the PluginRegistry, in their
// fixed order. Called once by the host's main before the application starts.
void registerHostPlugins();
