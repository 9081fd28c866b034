# Sources of this part of the program are listed here.
