# Writes the n-th ```cpp block of a Markdown file to DIR/readme_example_N.cpp
# and prints each file's path, so that the README's examples are compiled
# as they stand:
#   awk -v dir=DIR -f cmake/readme_examples.awk README.md
/^```cpp$/ { n++; file = dir "/readme_example_" n ".cpp"; printf "" > file; inside = 1; print file; next }
/^```/ && inside { inside = 0; close(file); next }
inside { print > file }
