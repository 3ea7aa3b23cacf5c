// Linked into every fuzz target: the library is built with recoverable
// UndefinedBehaviorSanitizer checks, which would only print; a fuzz run must
// stop at the first report instead.
extern "C" const char *__ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
