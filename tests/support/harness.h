// Everything an integration test needs to run the broker and talk to it.
#pragma once

#include "broker_process.h"
#include "child_process.h"
#include "deadline.h"
#include "mqtt_client.h"
#include "net.h"
#include "packets.h"
#include "temp_dir.h"
#include "test_cert.h"
#include "test_config.h"
#include "text_wait.h"
