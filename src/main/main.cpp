#include "main/launcher.h"

int main(int argc, char** argv) { return main_entry::Main(argc, argv); }
