#include "shell/desktop_shell.h"

int main() { orvane::shell::main(); }
