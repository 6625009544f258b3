// The client of one iMedOne hospital unit's web services: five operations
// (create, update and cancel an appointment, register a patient, read free
// slots), each posted as JSON below the base address. Every request carries
// the session id of a login that the client makes on its first request and
// renews once the session time-out has passed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "imedone/api/auth/auth.h"
#include "imedone/api/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/logging/logger.h"
#include "util/rest/client.h"

namespace varnel::imedone::api {

// Copies share the login: one session serves all of them.
class API {
 public:
  // 0 in the response's "AppointmentID" means no appointment was made (an
  // unavailable slot, logged and not an error). Other refusals throw
  // "error creating appointment, error: <issues as JSON>".
  AppointmentResponse CreatePatientAppointment(const util::Context& ctx, const CreateAppointmentRequest& request);
  // Refusals are logged ("error updating appointment") and give no response
  // and no error.
  std::optional<AppointmentResponse> UpdatePatientAppointment(const util::Context& ctx,
                                                              const UpdateAppointmentRequest& request);
  // Refusals are logged ("error canceling appointment"); the response is
  // returned all the same.
  AppointmentResponse CancelPatientAppointment(const util::Context& ctx, const CancelAppointmentRequest& request);
  // A patient that already exists counts as registered; its "Identifier" is
  // the number. Other refusals throw.
  RegisterPatientResponse RegisterPatient(const util::Context& ctx, const RegisterPatientRequest& request);
  // Refusals throw "error fetching free slots, error: <issues as JSON>".
  FreeSlotsResponse FreeSlots(const util::Context& ctx, const FreeSlotsRequest& request);

  // The login state, shared by all copies.
  auth::SessionAuth& Auth() { return *auth_; }

 private:
  friend API New(const util::Context&, std::string, std::string, std::string, std::string, util::logging::Logger&,
                 const util::Clock&);
  API(util::rest::Client client, std::shared_ptr<auth::SessionAuth> auth)
      : client_(std::move(client)), auth_(std::move(auth)) {}

  util::rest::Client client_;
  std::shared_ptr<auth::SessionAuth> auth_;
};

// Makes the client of one hospital unit; nothing is sent until the first
// operation. Throws the URL parser's error when the base address does not
// parse. A base address with plain http to a host other than loopback is
// accepted with a warning: the password and session id would travel
// unencrypted. The context and the logger are not consulted. The clock
// times the session and the REST client's retry window and pauses.
API New(const util::Context& ctx, std::string username, std::string password, std::string hospitalUnit,
        std::string baseAddress, util::logging::Logger& logger, const util::Clock& clock = util::System());

}  // namespace varnel::imedone::api
