#pragma once
// The program's start-up, from logging to the platform main:
//   log path -> single-instance lock -> logging (file truncated) -> UI event loop object
//   -> load_config (a broken file is kept aside and the user told) -> first-launch wizard
//   -> local-mode preparation -> hotkey resolution -> SIGTERM/Ctrl+C handlers -> banner,
//   missing-microphone and missing-key alerts -> the platform main.
//
// The lock is taken before the log file is truncated, so a second launch that is about to
// exit cannot wipe the running copy's log.
//
// Threading: runs on the main thread; returns the process's exit status (0 for a second
// launch, 1 for an unusable primary hotkey) or ends the process itself.
namespace quillet::app {

int run(int argc, char** argv);

}  // namespace quillet::app
