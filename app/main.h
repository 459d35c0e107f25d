#pragma once

// Entry point of the application library: builds the root object and its main
// window, then runs the event loop. The host calls it after registering its plugins.
int runQuorraApp();
