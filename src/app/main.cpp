/*
 * Runs orvane::app::main; the process exits with 0 once it returns.
 */
#include "app/web_backend.h"

int main() { orvane::app::main(); }
