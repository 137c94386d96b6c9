harbolite_fuzz(range_fuzz SOURCES src/server/http/range.cpp src/server/http/content_disposition.cpp src/core/text.cpp)
