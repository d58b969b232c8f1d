# CMake generated Testfile for 
# Source directory: /work/main/orbit
# Build directory: /work/main/build/orbit
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("src/core")
