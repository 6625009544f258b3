/*
 * Turns iMedOne's three webhook requests into bulk appointment posts on the platform. The
 * constructor flattens the account list into a map from appointment type to account and an ordered
 * list of accounts, and the callbacks only read them afterwards. A creation picks its account by
 * type from the map. An update or a cancellation carries only iMedOne's id, so it asks the
 * accounts in order until one knows the prefixed id. Either way the patient's contact data is
 * fetched before the post, so a failed look-up or decryption throws with nothing posted.
 */
#include "imedone/callbacks/callbacks.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "hl7/xrefPrefix/xref_prefix.h"
#include "util/errors.h"
#include "util/quote.h"
#include "util/rest/client.h"
#include "util/time.h"

namespace varnel::imedone::callbacks {
namespace {

namespace webhooks = api::webhooks;
namespace tapi = trelvo::api;
using util::Context;

// Unix seconds of 9999-12-31T23:59:59Z, the last second a time can hold.
constexpr int64_t kLastUnix = 253402300799;

// The start plus the duration in minutes; the server refuses durations
// that cannot be added, this guards callers that do not.
util::Time EndOf(const util::Time& start, int64_t minutes) {
  // Dividing the remaining seconds by 60 checks the range without computing minutes * 60, which
  // could overflow. A start 90 seconds before kLastUnix leaves 90 / 60 = 1, so 1 minute passes and
  // 2 throw. The min keeps a start beyond kLastUnix from making the difference negative: it leaves
  // 0, and only a duration of 0 passes.
  if (minutes < 0 || minutes > (kLastUnix - std::min(start.Unix(), kLastUnix)) / 60) {
    throw errors::Errorf("appointment duration of {} minutes is out of range", minutes);
  }
  return util::Time::FromUnix(start.Unix() + minutes * 60, start.Nanosecond());
}

class webhookCallbacks {
 public:
  webhookCallbacks(const std::vector<AccountAppointmentTypes>& accounts, std::string_view externalSystemIdentifier)
      : prefix_(hl7::xrefPrefix::XrefPrefix::New(externalSystemIdentifier)) {
    for (const auto& entry : accounts) {
      // Checked before the types are looked at, so an entry without an account throws even when it
      // names no types.
      if (!entry.account) throw Error("callbacks: an account without its platform side");
      // Skipping here keeps the account out of both the map and order_, so neither creations nor
      // look-ups by id reach it.
      if (entry.appointment_types.empty()) continue;
      for (const auto& type : entry.appointment_types) accounts_map_.emplace(type, entry.account);  // first wins
      // The same account may come in several entries; comparing the pointers keeps it once, at its
      // first position, so a search by id asks it once.
      if (std::find(order_.begin(), order_.end(), entry.account) == order_.end()) order_.push_back(entry.account);
    }
  }

  void OnAppointmentCreate(const Context& ctx, const webhooks::CreateAppointmentWebhookRequest& request) const {
    auto it = accounts_map_.find(request.AppointmentType);
    if (it == accounts_map_.end()) return;  // no account takes this type: nothing to do
    tapi::PlatformAPI& account = *it->second;

    const std::string patientXref = prefix_.AddPrefixTo(request.IMedOneExternalPatientNumber);
    // Uses the prefixed number, the same text that goes into attendant.Xref below. Without a
    // cross-reference there is no contact data, but the appointment is still posted.
    std::optional<tapi::NotifyWith> notifyWith = notifyWithForPatient(ctx, account, patientXref);

    tapi::Patient attendant;
    attendant.ID = request.PatientPortalExternalPatientNumber;
    attendant.Xref = patientXref;  // written also when empty

    tapi::BulkAppointment appointment;
    appointment.EventTypeXref = request.AppointmentType;
    appointment.StartsAt = request.StartDateTime.time;
    appointment.EndsAt = request.EndDateTime.time;
    // Updates and cancellations look for the prefix plus the decimal text of their AppointmentID,
    // so they find this appointment only when ExternalAppointmentID holds that same text.
    appointment.Xref = prefix_.AddPrefixTo(request.ExternalAppointmentID);
    appointment.Attendant = std::move(attendant);
    appointment.DoNotification = true;
    appointment.NotifyWith = std::move(notifyWith);
    account.PostBulkAppointment(ctx, tapi::OneAppointment(std::move(appointment)));
  }

  void OnAppointmentUpdate(const Context& ctx, const webhooks::UpdateAppointmentWebhookRequest& request) const {
    std::optional<AppointmentData> found = appointmentDataFromIMedOneID(ctx, request.AppointmentID);
    // Returning without a throw makes the webhook answer success, so an id that no account knows
    // is not reported to iMedOne as a failure.
    if (!found) return;  // not an appointment of ours
    tapi::BulkAppointment appointment;
    appointment.StartsAt = request.StartDateTime.time;
    // The update request brings a duration where the creation brings an end: a start at 10:00 with
    // 30 minutes ends at 10:30. EndOf throws before the post when the sum is out of range.
    appointment.EndsAt = EndOf(request.StartDateTime.time, request.AppointmentDuration);
    appointment.Xref = found->xref;
    appointment.DoNotification = true;
    appointment.NotifyWith = std::move(found->notifyWith);
    found->account->PostBulkAppointment(ctx, tapi::OneAppointment(std::move(appointment)));
  }

  void OnAppointmentCancel(const Context& ctx, const webhooks::CancelAppointmentWebhookRequest& request) const {
    std::optional<AppointmentData> found = appointmentDataFromIMedOneID(ctx, request.AppointmentID);
    if (!found) return;
    tapi::BulkAppointment appointment;
    // The cross-reference alone names the appointment to delete; no platform id is known here.
    appointment.Xref = found->xref;
    appointment.Delete = true;
    appointment.RemoveXrefOnDelete = true;
    appointment.DoNotification = true;
    appointment.NotifyWith = std::move(found->notifyWith);
    found->account->PostBulkAppointment(ctx, tapi::OneAppointment(std::move(appointment)));
  }

 private:
  // What a search by iMedOne id yields. The account pointer is borrowed from order_, whose
  // shared_ptr keeps the account alive as long as the callbacks object exists.
  struct AppointmentData {
    tapi::PlatformAPI* account = nullptr;
    std::string xref;
    std::optional<tapi::NotifyWith> notifyWith;
  };

  // The patient's contact data for the platform's notification; none for
  // an empty cross-reference.
  static std::optional<tapi::NotifyWith> notifyWithForPatient(const Context& ctx, tapi::PlatformAPI& account,
                                                              const std::string& patientXref) {
    if (patientXref.empty()) return std::nullopt;
    tapi::Patient patient;
    // Look-up and decryption are caught apart, so that the wrapped error tells which of the two
    // failed and for which cross-reference.
    try {
      patient = account.GetPatientByXref(ctx, patientXref);
    } catch (const Error& e) {
      throw errors::Wrap(e, "GetPatient failed for patient " + util::Quote(patientXref));
    }
    tapi::DecryptedPatient decrypted;
    try {
      decrypted = account.DecryptPatient(ctx, patient);
    } catch (const Error& e) {
      throw errors::Wrap(e, "unable to decrypt patient " + util::Quote(patientXref));
    }
    return decrypted.NotifyWithData();
  }

  // The account holding the platform appointment of the iMedOne id, with
  // the attendant's contact data; none when no account has it. A look-up
  // failure other than not-found ends the search with that failure.
  std::optional<AppointmentData> appointmentDataFromIMedOneID(const Context& ctx, int64_t id) const {
    const std::string xref = prefix_.AddPrefixTo(std::to_string(id));
    for (const auto& account : order_) {
      std::string attendantXref;
      try {
        attendantXref = account->GetAppointmentByXref(ctx, xref);
      } catch (const Error& e) {
        // Going on after any other failure could pick a later account that holds the same
        // cross-reference while the rightful first one is merely out of reach.
        if (errors::Is(e, util::rest::ErrNotFound)) continue;
        throw;
      }
      // Stands outside the try block: a patient that is not found here fails the call and does not
      // send the search on to the next account.
      return AppointmentData{account.get(), xref, notifyWithForPatient(ctx, *account, attendantXref)};
    }
    return std::nullopt;
  }

  hl7::xrefPrefix::XrefPrefix prefix_;
  std::unordered_map<std::string, std::shared_ptr<tapi::PlatformAPI>> accounts_map_;
  std::vector<std::shared_ptr<tapi::PlatformAPI>> order_;  // accounts with types, each once, in the given order
};

}  // namespace

webhooks::Callbacks New(const std::vector<AccountAppointmentTypes>& accounts,
                        std::string_view externalSystemIdentifier) {
  // The three closures share this one object, which lives until the last of them is gone. It is
  // const and its methods write none of its members, so calls on several threads need no lock for
  // it.
  auto callbacks = std::make_shared<const webhookCallbacks>(accounts, externalSystemIdentifier);
  webhooks::Callbacks out;
  out.OnAppointmentCreate = [callbacks](const Context& ctx, const webhooks::CreateAppointmentWebhookRequest& r) {
    callbacks->OnAppointmentCreate(ctx, r);
  };
  out.OnAppointmentUpdate = [callbacks](const Context& ctx, const webhooks::UpdateAppointmentWebhookRequest& r) {
    callbacks->OnAppointmentUpdate(ctx, r);
  };
  out.OnAppointmentCancel = [callbacks](const Context& ctx, const webhooks::CancelAppointmentWebhookRequest& r) {
    callbacks->OnAppointmentCancel(ctx, r);
  };
  return out;
}

}  // namespace varnel::imedone::callbacks
