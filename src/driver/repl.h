// `Orrinvex repl`: an interactive session. It reads an input (a line, or
// as many lines as it takes to finish an open block, bracket or string),
// runs it after all the earlier ones in one VM whose top-level variables,
// functions, capsules and permits stay, and prints the value of each
// expression statement that is not Vacuum. A failing input reports its
// failure and the session goes on. End of input (Ctrl-D) ends it with 0.
#pragma once

int run_repl();
