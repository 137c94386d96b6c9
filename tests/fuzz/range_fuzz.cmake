harbolite_fuzz(range_fuzz SOURCES src/http/range.cpp src/http/content_disposition.cpp src/core/text.cpp)
