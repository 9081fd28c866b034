# Sources of this part of the program are listed here.
list(APPEND QENC_SOURCES
    encoder/set.cpp
    encoder/sei.cpp
    encoder/validate.cpp
)
