// The bodies of the encounter associations, made inside the platform
// client.
#pragma once

#include "trelvo/api/encounter.h"
#include "util/time.h"

namespace varnel::trelvo::api {

// The encounter data of an encounter at the time now: status "discharged"
// with a discharge date, else "in_progress" with an admission date not
// later than now, else "planned"; the dates as wall-clock times
// (YYYY-MM-DDTHH:MM:SSZ); facility, room and bed of the location; and the
// Orgacard id under "additional", also when it is empty.
EncounterData ToEncounterData(const Encounter& encounter, const util::Time& now);

// The association of the encounter with an appointment or a patient, with
// "encounter_xref" the encounter's id and the data at the time now.
EncounterAssociation AppointmentEncounterAssociation(const Encounter& encounter, const IDXref& appointment,
                                                     const util::Time& now);
EncounterAssociation PatientEncounterAssociation(const Encounter& encounter, const IDXref& patient,
                                                 const util::Time& now);

}  // namespace varnel::trelvo::api
