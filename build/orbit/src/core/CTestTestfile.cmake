# CMake generated Testfile for 
# Source directory: /work/main/orbit/src/core
# Build directory: /work/main/build/orbit/src/core
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
