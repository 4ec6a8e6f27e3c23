/* The floor for `zarn_books --version`: a C program that does nothing,
 * built as the floor client is. */
int main(void) { return 0; }
