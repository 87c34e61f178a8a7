// spire: the trust bundle, X.509-SVIDs, the SPIFFE peer check and x509pop attestation.
//
// The umbrella header of the module; each piece documents its own threading rules (all of them share their
// values immutably).
#pragma once

#include "spire/bundle.h"
#include "spire/peer.h"
#include "spire/svid.h"
#include "spire/x509pop.h"
