#pragma once
// The Windows console: status lines use ANSI escape sequences, which a console interprets
// only once virtual-terminal processing is switched on.
//
// Threading: call from the main thread at start-up, before any output.
namespace quillet::windows {

// Best effort: when standard output is not a console (redirected), nothing changes.
void enable_ansi_console();

}  // namespace quillet::windows
