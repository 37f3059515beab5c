# Sources of src/codepage, relative to this folder.
set(KEL_SOURCES)
