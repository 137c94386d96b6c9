// Returns one more than the value platform_answer gives.
int platform_answer();

int core_answer() { return platform_answer() + 1; }
