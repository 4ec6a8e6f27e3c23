// A library of the parent project's own.
int parent_library() { return 0; }
