// spiffe: the trust bundle, X.509-SVIDs, the SPIFFE peer check and x509pop attestation.
//
// The umbrella header of the module; each piece documents its own threading rules (all of them share their
// values immutably).
#pragma once

#include "spiffe/bundle.h"
#include "spiffe/peer.h"
#include "spiffe/svid.h"
#include "spiffe/x509pop.h"
