#include "exec/uuid.hpp"

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace zembo_compiler {

std::string new_uuid_v4() {
    // A generator is not safe to share between threads; runs happen on many.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace zembo_compiler
