// Opening and creating a container: the root element constructor, which
// builds the file context, the byte array (a file from a path, or the caller's
// byte array), the envelope and the KELNmdContainer, and the loader that
// rebuilds the catalogue, the elements and the free space from the current
// catalogue block.
#ifndef SRC_CONTAINER_OPEN_CONTAINER_H_
#define SRC_CONTAINER_OPEN_CONTAINER_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

class KELNmdContainer;
class KELNmdElement;
class KELNmdFileContext;

namespace kel {

// Root element constructor: creates (create == 1) or opens the container on
// byteArray (which gains a reference) or on the file at `path`, and gives out
// the root storage element (id 2, kind 1, grfMode = mode) in *root: refCount 1,
// or 2 after a load (the root entry holds the other). *root is set whenever the
// element could be allocated, also on failure; the caller gives it up with
// Release(1), which tears down any partly built container. *rootName (new[],
// caller owns, may be null) is the unique name of a created container or the
// stored root name of an opened one. STG_E_INSUFFICIENTMEMORY with *root null.
HRESULT MakeRootElement(KELILockBytes* byteArray, const KELCHAR* path, KELCHAR** rootName,
                        uint32_t mode, int create, KELNmdElement** root);

// Attaches the byte array to `context`, checks the name, writes the envelope
// of a new container or loads an existing one, and gives out the container in
// *container (null when none could be made). See MakeRootElement.
// E_INVALIDARG (no path, no byte array, opening); STG_E_INVALIDNAME (last path
// component); the byte array's, the detection's or the loader's code.
HRESULT OpenContainer(KELNmdFileContext* context, KELILockBytes* byteArray, const KELCHAR* path,
                      uint32_t mode, KELCHAR** rootName, KELNmdElement* root,
                      KELNmdContainer** container, int create);

// Reads and checks the current catalogue block and rebuilds the catalogue
// (the root entry holding `root`), the elements and the free list. Nothing is
// read outside the block and nothing is sized beyond the byte array; a refused
// block leaves the container without entries and the free list as it was.
// STG_E_INVALIDHEADER (magic, fixed values, no entries, trailer);
// STG_E_DOCFILECORRUPT (lengths, names, ids, overlapping or outside runs);
// STG_E_READFAULT (block not readable in full); STG_E_INSUFFICIENTMEMORY.
// *rootName (new[], caller owns) holds the root's stored name once read.
HRESULT LoadCatalogue(KELNmdContainer* container, KELNmdElement* root, KELCHAR** rootName);

}  // namespace kel

#endif  // SRC_CONTAINER_OPEN_CONTAINER_H_
