#pragma once
// The dataset-metadata upload, one header for its users: the shared state (sync_services.hpp), the
// queue (metadata_queue.hpp), the service client (sync_client.hpp), the delivery
// (metadata_delivery.hpp) and the start-up task (sync_startup.hpp). Every function blocks its caller
// (a pool task or a thread of the context) and holds no lock across the network; statements run on
// the one database connection.
#include "modules/dataset_sync/services/metadata_delivery.hpp"
#include "modules/dataset_sync/services/metadata_queue.hpp"
#include "modules/dataset_sync/services/sync_client.hpp"
#include "modules/dataset_sync/services/sync_services.hpp"
#include "modules/dataset_sync/services/sync_startup.hpp"
