// The sandbox service's entry point; being written.
int main() { return 1; }
