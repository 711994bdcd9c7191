// Pairing and sign-in records, status views, dataset-sync bodies and upload-module reports.
#include <gtest/gtest.h>

#include "records/record_cases.hpp"

namespace pelmor::records {
namespace {

// Fixes the exact JSON of these records in both directions: filled structs are written out, and
// texts are read into a record or an error. Written forms are compared as whole strings, so member
// order, explicit nulls and number form are all part of what is checked. Table cases read through
// text_outcome, which strips the position from an error and reports "NO POSITION: " if there is
// none, so a text error without one fails. Helpers that derive a value, such as the relay address
// or the credentials, are tested beside the records they feed.
TEST(CloudPairing, StateFile) {
  PersistedCloudPairingState s;
  s.device_id = "d";
  // Unset optionals are written as null instead of being left out, so the file shows all eleven
  // members.
  EXPECT_EQ(to_pretty_text(s),
            "{\n  \"device_id\": \"d\",\n  \"active_session_id\": null,\n  \"pairing_code\": null,\n"
            "  \"expires_at_ms\": null,\n  \"owned_robot_id\": null,\n  \"claimed_at_ms\": null,\n"
            "  \"status\": null,\n  \"api_base_url\": null,\n  \"portal_base_url\": null,\n"
            "  \"robot_model_name\": null,\n  \"device_auth_token\": null\n}");
  EXPECT_EQ(parse_text<PersistedCloudPairingState>(to_pretty_text(s)).value(), s);
  // No member is required, not even `device_id`: an empty object reads as a default state. A
  // caller therefore can't take a successful read as proof that an identity is present.
  EXPECT_EQ(parse_text<PersistedCloudPairingState>("{}").value(), PersistedCloudPairingState{});
  EXPECT_EQ(test::text_outcome<PersistedCloudPairingState>(R"({"expires_at_ms":"soon"})"),
            "ERR invalid type: string \"soon\", expected u64");
  // An array is a valid form of a record, read by position, so an empty one fails on its length. A
  // plain number, as in the next check, fails on its type.
  EXPECT_EQ(test::text_outcome<PersistedCloudPairingState>("[]"),
            "ERR invalid length 0, expected struct PersistedCloudPairingState with 11 elements");
  EXPECT_EQ(test::text_outcome<PersistedCloudPairingState>("5"),
            "ERR invalid type: integer `5`, expected struct PersistedCloudPairingState");
}

TEST(CloudPairing, Credentials) {
  // Just the scheme is swapped, https to wss and http to ws; host and port are carried over as
  // they are.
  EXPECT_EQ(relay_ws_url("https://api.example"), "wss://api.example");
  EXPECT_EQ(relay_ws_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080");
  // The scheme match is case-sensitive, and an address that doesn't match comes back unchanged
  // instead of failing.
  EXPECT_EQ(relay_ws_url("HTTPS://x"), "HTTPS://x");
  EXPECT_EQ(relay_ws_url("ftp://x"), "ftp://x");
  PersistedCloudPairingState s;
  s.device_id = "dev";
  s.owned_robot_id = "own";
  s.api_base_url = "https://api.example";
  s.device_auth_token = "tok";
  // Blank but set, to show that credentials_from_state treats a blank session as absent: it comes
  // out as null below.
  s.active_session_id = "  ";
  s.claimed_at_ms = 5;
  // The second argument becomes `saved_at_ms`. It differs from the claim time of 5 so that a
  // mix-up of the two would show.
  auto c = credentials_from_state(s, 7);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(
      to_compact_text(*c),
      R"({"version":1,"device_id":"dev","owned_robot_id":"own","robot_model_name":null,"relay_http_base_url":"https://api.example","relay_ws_base_url":"wss://api.example","active_session_id":null,"device_auth_token":"tok","claimed_at_ms":5,"saved_at_ms":7})");
  // A blank token is handled more strictly than a blank session: no credentials are produced at
  // all.
  s.device_auth_token = " ";
  EXPECT_FALSE(credentials_from_state(s, 7).has_value());
}

TEST(CloudPairing, ViewsBodiesAndReplies) {
  // Filled by position, so the order of the struct's members matters here, and `{}` leaves an
  // optional unset.
  KioskCloudPairingInfo info{"production", "https://p", "https://a", "d", "m", {}, {}, "idle", {}, {}, {}};
  EXPECT_EQ(
      to_compact_text(info),
      R"({"environment":"production","portalBaseUrl":"https://p","apiBaseUrl":"https://a","deviceId":"d","robotModelName":"m","pairingCode":null,"expiresAtMs":null,"status":"idle","ownedRobotId":null,"claimedAtMs":null,"errorMessage":null})");
  // This body uses snake_case names, unlike the camelCase view above, so the two naming styles
  // can't be unified.
  EXPECT_EQ(
      to_compact_text(BootstrapStartRequest{"d", "m", "nick", {}, {}}),
      R"({"device_id":"d","robot_model_name":"m","default_nickname":"nick","agent_version":null,"last_known_address":null})");
  // The output follows the record's member order, not the input's: `pairing_code` moves ahead of
  // `status`. `expires_at_utc` is kept as plain text, so a value that is no time still reads. An
  // `error` object, when present, needs its `code`.
  test::run_text_cases<RelayBootstrapStartResponse>({
      {R"({"session_id":"s","status":"pending","pairing_code":"ABC","expires_at_utc":"not a time"})",
       R"({"session_id":"s","pairing_code":"ABC","status":"pending","owned_robot_id":null,"claimed_at_utc":null,"device_auth_token":null,"expires_at_utc":"not a time","error":null})"},
      {R"({"status":"pending"})", "ERR missing field `session_id`"},
      {R"({"session_id":"s"})", "ERR missing field `status`"},
      {R"({"session_id":"s","status":"x","error":{"message":"m"}})", "ERR missing field `code`"},
  });
  // Here `status` is enough, with no `session_id`. Unknown members such as `extra` are skipped on
  // reading and do not reappear.
  test::run_text_cases<RelayBootstrapStatusResponse>({
      {R"({"status":"claimed","owned_robot_id":"o","extra":[1],"error":{"message":"m","code":"c"}})",
       R"({"status":"claimed","owned_robot_id":"o","claimed_at_utc":null,"device_auth_token":null,"expires_at_utc":null,"error":{"message":"m","code":"c"}})"},
      {R"({"owned_robot_id":"o"})", "ERR missing field `status`"},
      {R"({"status":"x","error":5})", "ERR invalid type: integer `5`, expected struct RelayPairingError"},
  });
}

// The login's reading of a body (blank gives {}, a bad one an error) is checked on the login itself.
TEST(CloudPairing, StudioLoginResponse) {
  // The body is free-form JSON whose object keys nlohmann::json keeps sorted, so `z`, `error`, `a`
  // is written as `a`, `error`, `z`. The 1.0 must stay a floating-point number.
  const StudioLoginResponse r401{401, nlohmann::json::parse(R"({"z":1,"error":"bad","a":{"y":2,"b":1.0}})")};
  EXPECT_EQ(to_compact_text(r401), R"({"status":401,"body":{"a":{"b":1.0,"y":2},"error":"bad","z":1}})");
  // There are two ways to produce the text, through a JSON tree and through the direct writer, and
  // they must agree byte for byte.
  EXPECT_EQ(encode(r401).dump(), to_compact_text(r401));
  EXPECT_EQ(to_compact_text(StudioLoginResponse{204, nlohmann::json::object()}), R"({"status":204,"body":{}})");
}

TEST(StatusViews, Forms) {
  RuntimeUpdateStatus custom{
      RuntimeUpdateState::CustomBuild, false, "abc", std::nullopt, std::nullopt, "v1", "msg", std::nullopt};
  EXPECT_EQ(
      to_compact_text(custom),
      R"({"state":"custom_build","upToDate":false,"currentCommit":"abc","latestCommit":null,"currentTag":null,"latestTag":"v1","message":"msg","installTag":null})");
  EXPECT_EQ(enum_text(RuntimeUpdateState::UpToDate), "up_to_date");
  EXPECT_EQ(enum_text(RuntimeUpdateState::UpdateAvailable), "update_available");
  EXPECT_EQ(enum_text(RuntimeUpdateState::Unknown), "unknown");
  EXPECT_EQ(encode(custom)["state"], "custom_build");
  // The default result means nothing is missing, so `installed` starts as true.
  EXPECT_EQ(to_compact_text(ModulesCheckResult{}), R"({"installed":true,"missing":[]})");
  // An empty log is written as `[]`, not null, and `percent` starts at 0, while the unset texts
  // and times are null.
  EXPECT_EQ(
      to_compact_text(SetupProgress{}),
      R"({"running":false,"action":null,"step":null,"status":null,"percent":0,"message":null,"error":null,"startedAt":null,"stepStartedAt":null,"log":[]})");
  EXPECT_EQ(to_compact_text(ModelSyncResult{1, 2, 3, 4}), R"({"added":1,"updated":2,"restored":3,"removed":4})");

  // Sets just the address and the two ports. The other values in the expected host, such as
  // `hostRunning` false and `source` "udp-discovery", come from the struct's defaults.
  DiscoveredRobot bare;
  bare.ipAddress = "192.168.1.7";
  bare.commandPort = 5555;
  bare.observationPort = 5556;
  NetworkInfo none{"192.168.1.2", subnet_of("192.168.1.2"), {}, "No robots found"};
  EXPECT_EQ(to_compact_text(none),
            R"({"localIp":"192.168.1.2","subnet":"192.168.1.*","hosts":[],"message":"No robots found"})");
  NetworkInfo one{"192.168.1.2", "192.168.1.*", {bare}, std::nullopt};
  EXPECT_EQ(
      to_compact_text(one),
      R"({"localIp":"192.168.1.2","subnet":"192.168.1.*","hosts":[{"ipAddress":"192.168.1.7","hostRunning":false,"commandPort":5555,"observationPort":5556,"source":"udp-discovery","protocolVersion":null,"robotName":null,"nickname":null,"robotType":null,"hostname":null,"capabilities":null,"batteryData":null}],"message":null})");
  // The integer zeros land in floating-point members and are written as 0.0, while the charge of
  // 90 and `max_error` stay integers.
  SystemInfo sys{"10.0.0.2", "Unknown", BatteryData{12.5, 0, 0, 0, 90, 1, std::nullopt}};
  EXPECT_EQ(
      to_compact_text(sys),
      R"({"ip_address":"10.0.0.2","temperature":"Unknown","battery_data":{"voltage":12.5,"current_a":0.0,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,"state_of_charge":90,"max_error":1,"error":null}})");

  // The fields are filled by position with plain texts, so swapping two would still compile.
  // Distinct values make such a swap visible in the output.
  DesktopEnvironmentSettingsView dv{"local", "Developer", "DEV MODE", "g", "s", "u", "g2", "s2", "u2", "warning"};
  EXPECT_EQ(
      to_compact_text(dv),
      R"({"environment":"local","displayName":"Developer","badgeLabel":"DEV MODE","customGraphqlApiUrl":"g","customStudioWebUrl":"s","customUpdaterManifestUrl":"u","graphqlApiUrl":"g2","studioWebUrl":"s2","updaterManifestUrl":"u2","teleopLogLevel":"warning"})");
  KioskEnvironmentSettingsView kv{"production", "Production", std::nullopt, "a", "b", "c", "d"};
  EXPECT_EQ(
      to_compact_text(kv),
      R"({"environment":"production","displayName":"Production","badgeLabel":null,"customAppBaseUrl":"a","customApiBaseUrl":"b","appBaseUrl":"c","apiBaseUrl":"d"})");
}

TEST(DatasetSync, BodiesAndReplies) {
  EXPECT_EQ(serialize_installation_registration_request({"0190-abc"}), R"({"installation_id":"0190-abc"})");
  // The content length counts bytes: `é` takes two in UTF-8, so the seven characters give 8.
  PresignUploadRequest p{"i", "r", "d", "metadata", std::nullopt, "application/json", std::string("{\"é\":1}").size(),
                         "ab"};
  EXPECT_EQ(
      serialize_presign_upload_request(p),
      R"({"installation_id":"i","robot_id":"r","dataset_id":"d","kind":"metadata","relative_path":null,"content_type":"application/json","content_length":8,"sha256":"ab"})");
  // `createdAt` is carried as text, so its nine fraction digits and the +00:00 offset are written
  // unchanged.
  EXPECT_EQ(to_compact_text(DatasetSyncIdentity{"i", std::nullopt, "2025-07-14T09:30:15.123456700+00:00"}),
            R"({"installationId":"i","customerId":null,"createdAt":"2025-07-14T09:30:15.123456700+00:00"})");
  EXPECT_EQ(to_compact_text(QueuedDatasetMetadata{"1", "k", "h", "queued", false}),
            R"({"id":"1","objectKey":"k","payloadSha256":"h","state":"queued","duplicate":false})");
  EXPECT_EQ(to_compact_text(TransmitSummary{}), R"({"attempted":0,"completed":0,"failed":0})");

  // An empty body is a parse error, unlike `{}`, which parses and then lacks its token. A null
  // does not count as a missing member: it fails as the wrong type for a required text.
  test::run_text_cases<InstallationRegistrationResponse>({
      {R"({"installation_token":"t","expires":1})", R"({"installation_token":"t"})"},
      {"{}", "ERR missing field `installation_token`"},
      {"", "ERR EOF while parsing a value"},
      {"[]", "ERR invalid length 0, expected struct InstallationRegistrationResponse with 1 element"},
      {R"({"installation_token":null})", "ERR invalid type: null, expected a string"},
  });
  // Duplicates are treated differently by level: a repeated header in the map keeps the last
  // value, but a repeated record member is an error, reported ahead of the members still missing.
  // Member names are case-sensitive, so `UPLOAD_URL` counts as unknown. An array that is too short
  // fails on its length, one that is too long on trailing characters.
  test::run_text_cases<PresignedUpload>({
      {R"({"upload_url":"https://u","object_key":"k","required_headers":{}})",
       R"({"upload_url":"https://u","object_key":"k","required_headers":{}})"},
      {R"({"upload_url":"https://u","object_key":"k","required_headers":{"Content-Type":"a","Content-Type":"b"}})",
       R"({"upload_url":"https://u","object_key":"k","required_headers":{"Content-Type":"b"}})"},
      {R"({"upload_url":"https://u","object_key":"k"})", "ERR missing field `required_headers`"},
      {R"({"upload_url":"https://u","object_key":"k","required_headers":null})",
       "ERR invalid type: null, expected a map"},
      {R"({"upload_url":"https://u","object_key":"k","required_headers":{"a":1}})",
       "ERR invalid type: integer `1`, expected a string"},
      {R"({"upload_url":"a","upload_url":"b"})", "ERR duplicate field `upload_url`"},
      {R"({"UPLOAD_URL":"a","object_key":"k","required_headers":{}})", "ERR missing field `upload_url`"},
      {R"({"upload_url":5})", "ERR invalid type: integer `5`, expected a string"},
      {R"(["a","b"])", "ERR invalid length 2, expected struct PresignedUpload with 3 elements"},
      {R"(["a","b",{},1])", "ERR trailing characters"},
      {"5", "ERR invalid type: integer `5`, expected struct PresignedUpload"},
  });
}

TEST(UploadReports, Discovery) {
  // Written already in compact form and member order, so the same text serves as both input and
  // expected output.
  const std::string ds =
      R"({"name":"n","path":"/p","infoPath":"/p/meta/info.json","codebaseVersion":"v2.1","totalEpisodes":3,"totalFrames":900})";
  const std::string sk = R"({"name":"s","path":"/s","reason":"incomplete"})";
  const std::string report = R"({"protocolVersion":1,"root":"/r","datasets":[)" + ds + R"(],"skipped":[)" + sk + "]}";
  // A final newline is accepted, but program chatter ahead of the JSON is not. A u32 refuses 1.0
  // as the wrong type and -1 as an invalid value. Nested records may also be arrays, with their
  // own length errors.
  test::run_text_cases<DiscoveryReport>({
      {report + "\n", report},
      {R"({"protocolVersion":2,"root":"/r","datasets":[],"skipped":[],"more":{"x":1}})",
       R"({"protocolVersion":2,"root":"/r","datasets":[],"skipped":[]})"},
      {R"({"protocolVersion":1.0,"root":"/r","datasets":[],"skipped":[]})",
       "ERR invalid type: floating point `1.0`, expected u32"},
      {R"({"protocolVersion":-1,"root":"/r","datasets":[],"skipped":[]})",
       "ERR invalid value: integer `-1`, expected u32"},
      {R"({"protocolVersion":1,"root":"/r","datasets":[]})", "ERR missing field `skipped`"},
      {R"({"ProtocolVersion":1,"root":"/r","datasets":[],"skipped":[]})", "ERR missing field `protocolVersion`"},
      {R"({"protocolVersion":1,"root":"/r","datasets":[["n","/p","/i","v",1]],"skipped":[]})",
       "ERR invalid length 5, expected struct UploadDataset with 6 elements"},
      {R"({"protocolVersion":1,"root":"/r","datasets":[],"skipped":[["n","p"]]})",
       "ERR invalid length 2, expected struct SkippedDataset with 3 elements"},
      {R"({"protocolVersion":1,"root":"/r","datasets":[1],"skipped":[]})",
       "ERR invalid type: integer `1`, expected struct UploadDataset"},
      {R"([1,"/r",[]])", "ERR invalid length 3, expected struct DiscoveryReport with 4 elements"},
      {"scanning...\n" + report, "ERR expected value"},
      {"", "ERR EOF while parsing a value"},
  });
  // Reading and version checking are separate steps: a version 2 report decodes without error, and
  // check_upload_protocol is what refuses it. A caller has to run that check itself.
  auto r = de_discovery_report(R"({"protocolVersion":2,"root":"/r","datasets":[],"skipped":[]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(check_upload_protocol(r->protocolVersion).error(), "Unsupported upload protocol version 2; expected 1");
  EXPECT_TRUE(check_upload_protocol(1).has_value());
}

TEST(UploadReports, Jobs) {
  // A fragment without braces, holding seven required members. `attemptCount` is required too but
  // left out, so that the cases can vary it.
  const std::string req =
      R"("id":"j","sourcePath":"/s","repoId":"o/r","revision":"main","state":"queued","createdAt":"c","updatedAt":"u")";
  // The remaining eight members in output order, as written when unset and with no attempts. With
  // the seven above they make the 15 elements named in the length error below.
  const std::string nulls =
      R"("startedAt":null,"completedAt":null,"attemptCount":0,"nextAttemptAt":null,"filesTotal":null,"bytesTotal":null,"remoteUrl":null,"lastError":null)";
  // `nextAttemptAt` is a floating-point member, so 5 is written back as 5.0. `bytesTotal` and
  // `filesTotal` are integers: 10 stays 10, and 1.5 is refused.
  test::run_text_cases<JobsReport>({
      {R"({"protocolVersion":1,"jobs":[]})", R"({"protocolVersion":1,"jobs":[]})"},
      {R"({"protocolVersion":1,"jobs":[{)" + req + R"(,"attemptCount":0,"x":1}]})",
       R"({"protocolVersion":1,"jobs":[{)" + req + "," + nulls + "}]}"},
      {R"({"protocolVersion":1,"jobs":[{)" + req + R"(,"attemptCount":2,"nextAttemptAt":5,"bytesTotal":10}]})",
       R"({"protocolVersion":1,"jobs":[{)" + req +
           R"(,"startedAt":null,"completedAt":null,"attemptCount":2,"nextAttemptAt":5.0,"filesTotal":null,"bytesTotal":10,"remoteUrl":null,"lastError":null}]})"},
      {R"({"protocolVersion":1,"jobs":[{"id":"j","sourcePath":"/s","repoId":"o/r","state":"q","createdAt":"c","updatedAt":"u","attemptCount":0}]})",
       "ERR missing field `revision`"},
      {R"({"protocolVersion":1,"jobs":[{)" + req + R"(,"attemptCount":-1}]})",
       "ERR invalid value: integer `-1`, expected u64"},
      {R"({"protocolVersion":1,"jobs":[{)" + req + R"(,"attemptCount":0,"filesTotal":1.5}]})",
       "ERR invalid type: floating point `1.5`, expected u64"},
      {R"({"protocolVersion":1,"jobs":[["j"]]})", "ERR invalid length 1, expected struct UploadJob with 15 elements"},
      {R"({"protocolVersion":1})", "ERR missing field `jobs`"},
      {R"([1])", "ERR invalid length 1, expected struct JobsReport with 2 elements"},
      {R"("r")", "ERR invalid type: string \"r\", expected struct JobsReport"},
  });
  UploadJob j;
  // JSON has no infinity, so a set but infinite time must come out as null, the same as an unset
  // one.
  j.nextAttemptAt = std::numeric_limits<double>::infinity();
  // Drives the writer directly, in the order it needs: open the object, then a key before its
  // value, then close. The key is repeated on purpose to get both number cases into one text,
  // which works because the writer does not reject duplicates.
  JsonWriter w;
  w.begin_object();
  w.key("nextAttemptAt");
  write_kind(w, j.nextAttemptAt);
  w.key("nextAttemptAt");
  write_kind(w, 1752573600.5);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"nextAttemptAt":null,"nextAttemptAt":1752573600.5})");
}

}  // namespace
}  // namespace pelmor::records
