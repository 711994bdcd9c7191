#pragma once
// Every record family at once.
#include "base/date_time.hpp"
#include "records/cloud_pairing.hpp"
#include "records/dataset_sync.hpp"
#include "records/decode.hpp"
#include "records/paging.hpp"
#include "records/record.hpp"
#include "records/registry_requests.hpp"
#include "records/remote_run.hpp"
#include "records/robot_files.hpp"
#include "records/settings_requests.hpp"
#include "records/status_views.hpp"
#include "records/upload_reports.hpp"
