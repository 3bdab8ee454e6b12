// Entry classes of the library; the subsystems they assemble live in lib/.
