/* Helpers shared by the statistics-file tests. */
#ifndef PELLIX_TESTS_STATS_UTIL_H
#define PELLIX_TESTS_STATS_UTIL_H

#include <string>
#include <vector>

namespace stats_test {

/* A statistics text as its lines (without their '\n'), and back. */
std::vector<std::string> split_lines( const std::string &t );
std::string join_lines( const std::vector<std::string> &v );

/* A YUV4MPEG2 file of `frames` pictures (a multiple of 75) of the bus clip,
 * forwards and backwards in turn, so there is no cut at the turns. Empty
 * (with a test failure) when the clip is not as expected. */
std::string looped_bus_y4m( int frames );

} // namespace stats_test

#endif
