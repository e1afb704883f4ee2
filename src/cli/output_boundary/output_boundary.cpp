#include "cli/output_boundary/output_boundary.h"

#include "cli/output_boundary/report_json.h"

namespace halvo {

OutputBoundary::OutputBoundary(CommandType commandType, std::int64_t monTime, const nlohmann::json& document)
    : monTime_(monTime), commandType_(commandType), json_(report_json::Dump(document)) {}

}  // namespace halvo
