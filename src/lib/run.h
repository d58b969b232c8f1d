#pragma once
namespace halvenor {
// The whole start-up of the program; never returns.
[[noreturn]] void run();
}
