// Returns a fixed value that core_answer adds one to.
int platform_answer() { return 41; }
